/*
 * Sets up the Tango class as one class object, made on the first Init. It declares wizard
 * properties with the defaults a configuration tool offers, seven commands, the attributes from
 * the shared attribute table, and one device for each name Tango supplies. Each command is a thin
 * adapter: it takes the argument out of the CORBA Any, calls a TSLDDevice method through a member
 * pointer and returns an empty Any. Every check and refusal therefore happens in the device.
 * TSLDDevice passes the description text to its base, so clients show it as each device's
 * description.
 */
#include "tango/SLDDeviceClass.h"

#include "tango/SLDAttributes.h"
#include "tango/SLDDevice.h"

namespace
{

// Clients read this as the device description and find nothing else that explains the states and
// properties, so a change in what a state or property does belongs here too.
const char *const Description =
    "Broadband light source with up to four SLD channels on a serial line. "
    "States: ON = computer control, connected, no alarm. "
    "STANDBY = front-panel (local) control or service mode: values are read, commands other "
    "than Remote are refused. "
    "ALARM = interlock open, a TEC or SLD error, or the instrument's error mode. "
    "FAULT = no connection: the port cannot be opened, no valid instrument, or no reply; "
    "Status gives the reason. With property AutoReconnect = true (the default) the device "
    "tries the port again by itself, about 1 s after the loss and then at most every 5 s, "
    "through INIT back to ON or STANDBY; the same instrument gets its computer control back, "
    "no SLD is switched on, a power-on delay is cancelled; an instrument with another serial "
    "number is not taken (FAULT names both). "
    "Init reconnects at once (the control mode and the SLDs stay as they are). "
    "MOVING = power-on delay before SLDs switch on (SwitchOff or Local cancels it). "
    "RUNNING = self test (SelfTestProgress; the report in SelfTestReport). "
    "INIT = connecting. "
    "Property ReadOnly = true refuses every command that changes the instrument. "
    "Property SwitchOffOnStop = true switches every SLD off, and checks it, when the device "
    "stops, before the instrument is handed back, and after a loss of the line longer than "
    "property LongLoss (ms, default 10000) as soon as the instrument is back.";

// A command that calls one device method; arguments are checked by the device itself, so it
// can refuse with a reason that says what to do instead of Tango's generic state message.
template <typename Arg> class TSLDCommand : public Tango::Command
{
public:
    using THandler = void (TSLDDevice::*)(Arg);
    // Every command is at OPERATOR level and returns nothing; inDesc is the only help clients see
    // for the argument.
    TSLDCommand(const char *name, Tango::CmdArgType in, const char *inDesc, THandler h)
        : Tango::Command(name, in, Tango::DEV_VOID, inDesc, "", Tango::OPERATOR), FHandler(h)
    {
    }
    CORBA::Any *execute(Tango::DeviceImpl *dev, const CORBA::Any &in) override
    {
        Arg a;
        // An Any holding a different type makes extract throw before the device method is reached.
        extract(in, a);
        (static_cast<TSLDDevice *>(dev)->*FHandler)(a);
        // The empty Any is the void result.
        return new CORBA::Any();
    }

private:
    THandler FHandler;
};

class TSLDVoidCommand : public Tango::Command
{
public:
    using THandler = void (TSLDDevice::*)();
    // Used for commands without an argument; only the handler differs from TSLDCommand.
    TSLDVoidCommand(const char *name, THandler h)
        : Tango::Command(name, Tango::DEV_VOID, Tango::DEV_VOID, "", "", Tango::OPERATOR),
          FHandler(h)
    {
    }
    CORBA::Any *execute(Tango::DeviceImpl *dev, const CORBA::Any &) override
    {
        (static_cast<TSLDDevice *>(dev)->*FHandler)();
        return new CORBA::Any();
    }

private:
    THandler FHandler;
};

} // namespace

const char *SLDClassDescription()
{
    return Description;
}

TSLDDeviceClass *TSLDDeviceClass::FInstance = nullptr;

// Later calls return the same object and ignore name.
TSLDDeviceClass *TSLDDeviceClass::Init(const char *name)
{
    if (!FInstance) {
        // The constructor takes a non-const string reference, so the name is copied into a local
        // first.
        std::string n(name);
        FInstance = new TSLDDeviceClass(n);
    }
    return FInstance;
}

TSLDDeviceClass::TSLDDeviceClass(std::string &name) : Tango::DeviceClass(name)
{
    // The devices report the class name as their type.
    set_type(name);
    std::string prop, desc, def;
    // add_wiz_dev_prop takes its strings by reference, so the same three strings are refilled for
    // each property.
    const auto wizard = [&](const char *p, const char *d, const char *v) {
        prop = p, desc = d, def = v;
        add_wiz_dev_prop(prop, desc, def);
    };
    wizard("Port", "Serial port of the instrument: a name such as ttyUSB0 or a path", "");
    // These defaults are only what the wizard shows. ReadProperties takes a value from the
    // database or a --NAME= option and otherwise keeps the session settings' own default, except
    // AutoReconnect, which it sets to true itself.
    wizard("PowerOnDelay", "Wait in ms before SLDs switch on while all were off", "3000");
    wizard("PollingPeriod", "Period in ms at which the device refreshes its values", "200");
    wizard("ReadOnly", "true: every command that changes the instrument is refused", "false");
    wizard("SwitchOffOnStop", "true: every SLD is switched off when the device stops", "false");
    wizard("AutoReconnect", "true: a lost instrument is reconnected without Init", "true");
    wizard("LongLoss",
           "A loss longer than this (ms) switches every SLD off once the instrument "
           "is back, with SwitchOffOnStop",
           "10000");
    wizard("ShareGroup",
           "A group whose members may also use the instrument through the device's local "
           "socket (sldctl, scripts); empty: the same user only",
           "");
}

void TSLDDeviceClass::command_factory()
{
    // A refusal reaches the client as the DevFailed that the device's Await throws, with the
    // worker's reason and description.
    command_list.push_back(new TSLDVoidCommand("Remote", &TSLDDevice::Remote));
    command_list.push_back(new TSLDVoidCommand("Local", &TSLDDevice::Local));
    command_list.push_back(new TSLDCommand<Tango::DevShort>(
        "SwitchOn", Tango::DEV_SHORT,
        "Channel 1..4, or 0 for all; waits PowerOnDelay (state MOVING) while every SLD is off",
        &TSLDDevice::SwitchOn));
    command_list.push_back(new TSLDCommand<Tango::DevShort>(
        "SwitchOff", Tango::DEV_SHORT, "Channel 1..4, or 0 for all; cancels a power-on delay",
        &TSLDDevice::SwitchOff));
    // Arg is a pointer here; SetSwitch itself refuses an array whose length is not 2 before it
    // asks the worker.
    command_list.push_back(new TSLDCommand<const Tango::DevVarShortArray *>(
        "SetSwitch", Tango::DEVVAR_SHORTARRAY,
        "[switch, on]: switch 1..4 channel enable, 5 interlock, 6 remote control, 7 external "
        "modulation; on 0 or 1. Only while every SLD is off",
        &TSLDDevice::SetSwitch));
    command_list.push_back(new TSLDVoidCommand("StoreSwitches", &TSLDDevice::StoreSwitches));
    command_list.push_back(new TSLDVoidCommand("SelfTest", &TSLDDevice::SelfTest));
}

void TSLDDeviceClass::attribute_factory(std::vector<Tango::Attr *> &attrs)
{
    for (Tango::Attr *a : CreateSLDAttrs())
        attrs.push_back(a);
}

void TSLDDeviceClass::device_factory(const Tango::DevVarStringArray *names)
{
    for (CORBA::ULong i = 0; i < names->length(); ++i) {
        // The constructor runs init_device, which starts the session and the publisher thread
        // before the device is exported.
        auto *dev = new TSLDDevice(this, (*names)[i]);
        device_list.push_back(dev);
        // With a Tango database the default export is used; with a file database or none, the
        // device's own name is passed as the export name.
        if (Tango::Util::_UseDb && !Tango::Util::_FileDb)
            export_device(dev);
        else
            export_device(dev, dev->get_name().c_str());
    }
}
