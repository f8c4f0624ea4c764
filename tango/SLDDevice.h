#pragma once
// TSLDDevice: one light source as a Tango device. Serves attributes from the worker's snapshot,
// turns commands into worker requests, and pushes change and archive events from a thread of
// its own when the snapshot changes.

#include "core/instrument/InstrumentSession.h"
#include "core/share/Holder.h"
#include "tango/SLDAttributes.h"

#include <tango.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class TSLDDevice : public Tango::Device_5Impl
{
public:
    TSLDDevice(Tango::DeviceClass *cl, const char *name);
    ~TSLDDevice() override;

    void init_device() override;
    void delete_device() override;
    void always_executed_hook() override;
    void read_attr_hardware(std::vector<long> &attrs) override;
    Tango::DevState dev_state() override;
    Tango::ConstDevString dev_status() override;

    void ReadAttribute(size_t index, Tango::Attribute &attr);

    // libtango writes changed attribute properties to the database and crashes when there is
    // none (-nodb); without a database they are refused instead.
    void set_attribute_config(const Tango::AttributeConfigList &c) override;
    void set_attribute_config_3(const Tango::AttributeConfigList_3 &c) override;
    void set_attribute_config_4(const Tango::AttributeConfigList_3 &c,
                                const Tango::ClntIdent &id) override;
    void set_attribute_config_5(const Tango::AttributeConfigList_5 &c,
                                const Tango::ClntIdent &id) override;

    // Commands.
    void Remote();
    void Local();
    void SwitchOn(Tango::DevShort channel);
    void SwitchOff(Tango::DevShort channel);
    void SetSwitch(const Tango::DevVarShortArray *arg);
    void StoreSwitches();
    void SelfTest();

    // Property values used when the database holds none (for -nodb): name -> text.
    static void SetPropertyDefaults(std::map<std::string, std::string> defaults);

private:
    TInstrumentSession::TSettings ReadProperties();
    // Waits for the worker's answer with the monitor released; DevFailed when refused.
    void Await(std::future<TInstrumentSession::TOutcome> f, const char *command);
    // The client of the command being served, as Tango reports it.
    TInstrumentSession::TClient Client();
    void PublishLoop();
    void PushChanges(const TInstrumentSnapshot &snap);

    std::unique_ptr<TInstrumentSession> FSession;
    // Serves the session to sldctl and scripts once the port is the device's (publisher thread
    // only, until delete_device has joined it).
    std::unique_ptr<THolder> FHolder;
    std::optional<gid_t> FShareGroup;           // property ShareGroup: also served to that group
    TInstrumentSession::TSnapshotPtr FReadSnap; // snapshot of the current client request
    std::string FCarriedNote;                   // the stopped worker's StopNote, for the next one
    std::string FStatus;

    // A delete_device is stopping the worker with the monitor lent out: one stop at a time.
    bool FStopping = false;
    std::mutex FCycleMutex;
    std::condition_variable FCycleDone;

    std::thread FPublisher;
    std::atomic<bool> FStopPublisher{false};
    std::vector<TAttrValue> FPushed; // what clients last got by event, per attribute
    Tango::DevState FPushedState = Tango::UNKNOWN;
    std::string FPushedStatus;
};

Tango::DevState ToTango(TInstrumentState s);
