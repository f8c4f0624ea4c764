#include "tango/SLDDevice.h"

#include "core/AuditLog.h"
#include "core/FileLocations.h"
#include "core/share/SocketPlace.h"
#include "tango/DeviceMonitor.h"
#include "tango/SLDDeviceClass.h"

#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <utility>

using namespace std::chrono;

namespace
{

// Longest a command waits for the worker: below a client's default time-out of 3 s.
constexpr milliseconds CommandWait(2800);

std::map<std::string, std::string> &PropertyDefaults()
{
    static std::map<std::string, std::string> defaults;
    return defaults;
}

std::optional<int> WholeNumber(const std::string &text, int lo, int hi)
{
    bool ok = false;
    const int v = QString::fromStdString(text).trimmed().toInt(&ok);
    if (!ok || v < lo || v > hi)
        return std::nullopt;
    return v;
}

std::optional<bool> Flag(const std::string &text)
{
    const QString t = QString::fromStdString(text).trimmed().toLower();
    if (t == u"true" || t == u"1" || t == u"yes" || t == u"on")
        return true;
    if (t == u"false" || t == u"0" || t == u"no" || t == u"off")
        return false;
    return std::nullopt;
}

} // namespace

Tango::DevState ToTango(TInstrumentState s)
{
    switch (s) {
    case TInstrumentState::Init:
        return Tango::INIT;
    case TInstrumentState::On:
        return Tango::ON;
    case TInstrumentState::Standby:
        return Tango::STANDBY;
    case TInstrumentState::Alarm:
        return Tango::ALARM;
    case TInstrumentState::Fault:
        return Tango::FAULT;
    case TInstrumentState::Moving:
        return Tango::MOVING;
    case TInstrumentState::Running:
        return Tango::RUNNING;
    }
    return Tango::UNKNOWN;
}

void TSLDDevice::SetPropertyDefaults(std::map<std::string, std::string> defaults)
{
    PropertyDefaults() = std::move(defaults);
}

TSLDDevice::TSLDDevice(Tango::DeviceClass *cl, const char *name)
    : Tango::Device_5Impl(cl, name, SLDClassDescription(), Tango::INIT, "Connecting")
{
    init_device();
}

TSLDDevice::~TSLDDevice()
{
    delete_device();
}

TInstrumentSession::TSettings TSLDDevice::ReadProperties()
{
    std::map<std::string, std::string> values = PropertyDefaults();
    const char *const names[] = {"Port",     "PowerOnDelay",    "PollingPeriod",
                                 "ReadOnly", "SwitchOffOnStop", "AutoReconnect",
                                 "LongLoss", "ShareGroup"};
    if (Tango::Util::_UseDb) {
        Tango::DbData data;
        for (const char *n : names)
            data.push_back(Tango::DbDatum(n));
        get_db_device()->get_property(data);
        for (size_t i = 0; i < data.size(); ++i) {
            if (data[i].is_empty())
                continue;
            std::vector<std::string> lines;
            data[i] >> lines;
            std::string text;
            for (const std::string &l : lines)
                text += (text.empty() ? "" : " ") + l;
            values[names[i]] = text;
        }
    }
    TInstrumentSession::TSettings s;
    s.Port = QString::fromStdString(values["Port"]).trimmed().toStdString();
    std::string errors;
    const auto bad = [&](const std::string &text) {
        errors += (errors.empty() ? "" : "; ") + text;
    };
    if (values.count("PowerOnDelay")) {
        if (const auto v = WholeNumber(values["PowerOnDelay"], 0, 600000))
            s.PowerOnDelayMs = *v;
        else
            bad("the PowerOnDelay property must be 0 to 600000 ms, not \"" +
                values["PowerOnDelay"] + "\"");
    }
    if (values.count("PollingPeriod")) {
        if (const auto v = WholeNumber(values["PollingPeriod"], 10, 60000))
            s.PollingPeriodMs = *v;
        else
            bad("the PollingPeriod property must be 10 to 60000 ms, not \"" +
                values["PollingPeriod"] + "\"");
    }
    if (values.count("ReadOnly")) {
        if (const auto v = Flag(values["ReadOnly"]))
            s.ReadOnly = *v;
        else
            bad("the ReadOnly property must be true or false, not \"" + values["ReadOnly"] + "\"");
    }
    if (values.count("SwitchOffOnStop")) {
        if (const auto v = Flag(values["SwitchOffOnStop"]))
            s.SwitchOffOnStop = *v;
        else
            bad("the SwitchOffOnStop property must be true or false, not \"" +
                values["SwitchOffOnStop"] + "\"");
    }
    s.AutoReconnect = true;
    if (values.count("AutoReconnect")) {
        if (const auto v = Flag(values["AutoReconnect"]))
            s.AutoReconnect = *v;
        else
            bad("the AutoReconnect property must be true or false, not \"" +
                values["AutoReconnect"] + "\"");
    }
    FShareGroup.reset();
    if (const std::string group =
            QString::fromStdString(values["ShareGroup"]).trimmed().toStdString();
        !group.empty()) {
        FShareGroup = SocketPlace::GroupNamed(QString::fromStdString(group));
        if (!FShareGroup)
            bad("the ShareGroup property names no group of this system: \"" + group + "\"");
    }
    if (values.count("LongLoss")) {
        if (const auto v = WholeNumber(values["LongLoss"], 0, 86400000))
            s.LongLossMs = *v;
        else
            bad("the LongLoss property must be 0 to 86400000 ms, not \"" + values["LongLoss"] +
                "\"");
    }
    // Tests shorten the self test's waits.
    if (const auto t = SelfTestTimingFromEnvironment())
        s.SelfTest = *t;
    s.SettingsError = errors;
    return s;
}

void TSLDDevice::init_device()
{
    set_state(Tango::INIT);
    TInstrumentSession::TSettings settings = ReadProperties();
    // An Init that ended a self test says how it left the instrument.
    settings.LastAction = std::exchange(FCarriedNote, {});
    FileLocations().MakeFolders();
    settings.AuditPath = TAuditLog::DefaultPath().toStdString();
    settings.FrontEnd = "tango";
    FSession = std::make_unique<TInstrumentSession>(std::move(settings));
    FReadSnap = FSession->Snapshot();
    FPushed.assign(SLDAttributeTable().size(), TAttrValue{});
    FPushedState = Tango::UNKNOWN;
    FPushedStatus.clear();
    // Pushed by the server, so clients and archivers need no Tango polling for them either.
    for (const char *name : {"State", "Status"}) {
        set_change_event(name, true, false);
        set_archive_event(name, true, false);
    }
    FStopPublisher = false;
    FPublisher = std::thread([this] { PublishLoop(); });
}

void TSLDDevice::delete_device()
{
    // Another client's Init may be stopping the worker with the monitor lent out: this one
    // lends it too and waits; back with the monitor, it looks again.
    for (;;) {
        {
            std::lock_guard lock(FCycleMutex);
            if (!FStopping)
                break;
        }
        TMonitorRelease lent(get_dev_monitor());
        std::unique_lock lock(FCycleMutex);
        FCycleDone.wait(lock, [this] { return !FStopping; });
        // The monitor is taken back only after the mutex is given up (the stopper needs both).
        lock.unlock();
    }
    if (!FSession)
        return;
    FStopPublisher = true;
    {
        std::lock_guard lock(FCycleMutex);
        FStopping = true;
    }
    // An Init, not the server's end: a device that had computer control keeps it (and its
    // SLDs); the new session finds the instrument as this one leaves it.
    if (!Tango::Util::instance()->is_svr_shutting_down())
        FSession->RestartOnStop();
    {
        // The worker may need a while to finish its exchange; clients keep reading meanwhile,
        // and the event thread can take the monitor to finish its push.
        TMonitorRelease release(get_dev_monitor());
        FSession->Stop();
        if (FPublisher.joinable())
            FPublisher.join();
        FHolder.reset();
    }
    FReadSnap = FSession->Snapshot();
    FCarriedNote = FSession->StopNote();
    FSession.reset();
    {
        std::lock_guard lock(FCycleMutex);
        FStopping = false;
    }
    FCycleDone.notify_all();
}

namespace
{

void RefuseWithoutDatabase()
{
    if (!Tango::Util::_UseDb)
        Tango::Except::throw_exception(
            "NoDatabase",
            "Attribute properties cannot be changed in a server without a database (-nodb); "
            "run it with a file database (-file=) or a Tango database.",
            "TSLDDevice::set_attribute_config");
}

} // namespace

void TSLDDevice::set_attribute_config(const Tango::AttributeConfigList &c)
{
    RefuseWithoutDatabase();
    Tango::Device_5Impl::set_attribute_config(c);
}

void TSLDDevice::set_attribute_config_3(const Tango::AttributeConfigList_3 &c)
{
    RefuseWithoutDatabase();
    Tango::Device_5Impl::set_attribute_config_3(c);
}

void TSLDDevice::set_attribute_config_4(const Tango::AttributeConfigList_3 &c,
                                        const Tango::ClntIdent &id)
{
    RefuseWithoutDatabase();
    Tango::Device_5Impl::set_attribute_config_4(c, id);
}

void TSLDDevice::set_attribute_config_5(const Tango::AttributeConfigList_5 &c,
                                        const Tango::ClntIdent &id)
{
    RefuseWithoutDatabase();
    Tango::Device_5Impl::set_attribute_config_5(c, id);
}

// Every request answers from one snapshot: State and Status read together with attributes show
// the state those values were read in, not a newer one (MOVING just ended, the currents still of
// before).
void TSLDDevice::always_executed_hook()
{
    if (FSession)
        FReadSnap = FSession->Snapshot();
}

void TSLDDevice::read_attr_hardware(std::vector<long> &)
{
    if (FSession)
        FReadSnap = FSession->Snapshot();
}

void TSLDDevice::ReadAttribute(size_t index, Tango::Attribute &attr)
{
    // Tango hands the value to the reply without copying it and sends the reply after the
    // device's monitor is released, so the buffer must outlive this call. Each ORB thread serves
    // one request at a time and sends its reply before it takes the next: a buffer of the
    // thread's own is held until its reply is out, and no other client or Init touches it.
    thread_local std::vector<TAttrValue> values;
    if (values.size() < SLDAttributeTable().size())
        values.resize(SLDAttributeTable().size());
    TAttrValue &v = values[index];
    FillAttribute(index, *FReadSnap, v);
    SetAttributeValue(attr, v);
}

Tango::DevState TSLDDevice::dev_state()
{
    const auto snap = FReadSnap;
    const Tango::DevState s = ToTango(StateOf(*snap));
    set_state(s);
    // ON also looks at the attributes' alarm limits, which can make it ALARM.
    return s == Tango::ON ? Tango::Device_5Impl::dev_state() : s;
}

Tango::ConstDevString TSLDDevice::dev_status()
{
    const auto snap = FReadSnap;
    FStatus = StatusOf(*snap, FSession ? FSession->Settings().PowerOnDelayMs : 0);
    // An attribute beyond its alarm limits turned ON into ALARM at the latest State; Tango's
    // status names it. (Computing the state here would read attributes a second time inside
    // a read of several, which Tango does not expect.)
    if (StateOf(*snap) == TInstrumentState::On && get_state() == Tango::ALARM) {
        set_status(FStatus);
        return Tango::Device_5Impl::dev_status();
    }
    return FStatus.c_str();
}

void TSLDDevice::Await(std::future<TInstrumentSession::TOutcome> f, const char *command)
{
    const std::string origin = std::string("TSLDDevice::") + command;
    TInstrumentSession::TOutcome o;
    {
        TMonitorRelease release(get_dev_monitor());
        const bool ready = f.wait_for(CommandWait) == std::future_status::ready;
        release.Reacquire();
        if (!ready)
            Tango::Except::throw_exception(
                "Timeout",
                std::string(command) + " got no answer from the instrument in time; State and "
                                       "Status tell what happened.",
                origin);
        try {
            o = f.get();
        } catch (const std::future_error &) {
            // The worker stopped (Init, shutdown) before it answered.
            Tango::Except::throw_exception(ReasonName(TRefusalReason::Stopping),
                                           std::string(command) +
                                               " was not carried out: the device was "
                                               "re-initialised or is shutting down.",
                                           origin);
        }
    }
    if (!o.Ok)
        Tango::Except::throw_exception(o.Reason, o.Description, origin);
}

TInstrumentSession::TClient TSLDDevice::Client()
{
    TInstrumentSession::TClient c;
    if (const Tango::client_addr *a = get_client_ident()) {
        c.Host = a->client_ip;
        if (a->client_ident)
            c.Pid = int64_t(a->client_pid);
    }
    return c;
}

void TSLDDevice::Remote()
{
    Await(FSession->Remote(Client()), "Remote");
}

void TSLDDevice::Local()
{
    Await(FSession->Local(Client()), "Local");
}

void TSLDDevice::SwitchOn(Tango::DevShort channel)
{
    Await(FSession->SwitchOn(channel, Client()), "SwitchOn");
}

void TSLDDevice::SwitchOff(Tango::DevShort channel)
{
    Await(FSession->SwitchOff(channel, Client()), "SwitchOff");
}

void TSLDDevice::SetSwitch(const Tango::DevVarShortArray *arg)
{
    if (arg->length() != 2)
        Tango::Except::throw_exception(ReasonName(TRefusalReason::BadArgument),
                                       "SetSwitch takes two numbers: [switch, on] with switch "
                                       "1..7 and on 0 or 1.",
                                       "TSLDDevice::SetSwitch");
    Await(FSession->SetSwitch((*arg)[0], (*arg)[1], Client()), "SetSwitch");
}

void TSLDDevice::StoreSwitches()
{
    Await(FSession->StoreSwitches(Client()), "StoreSwitches");
}

void TSLDDevice::SelfTest()
{
    Await(FSession->SelfTest(Client()), "SelfTest");
}

void TSLDDevice::PublishLoop()
{
    // Tango's monitor needs an omniORB thread identity.
    omni_thread::ensure_self self;
    uint64_t seen = 0;
    while (!FStopPublisher) {
        const uint64_t newest = FSession->WaitChange(seen, milliseconds(500));
        if (FStopPublisher)
            break;
        if (newest == seen)
            continue;
        seen = newest;
        const auto snap = FSession->Snapshot();
        if (!FHolder && snap->Link == TLinkState::Connected) {
            // The port is this device's now: whoever else wants the instrument goes through it.
            THolder::TSettings h;
            h.Port = QString::fromStdString(FSession->Settings().Port);
            h.Program = QStringLiteral("tervalonique-tango");
            h.PowerOnDelayMs = FSession->Settings().PowerOnDelayMs;
            h.Group = FShareGroup;
            FHolder = std::make_unique<THolder>(*FSession, h);
            if (const QString error = FHolder->Start(); !error.isEmpty())
                std::cerr << "not serving " << h.Port.toStdString() << ": " << error.toStdString()
                          << std::endl;
        }
        try {
            TMonitorLock lock(get_dev_monitor());
            FReadSnap = snap; // State and Status pushed with these values are of them
            PushChanges(*snap);
        } catch (const Tango::DevFailed &) {
            // Not pushed this time (the monitor was not had in time); the next change is.
        }
    }
}

void TSLDDevice::PushChanges(const TInstrumentSnapshot &snap)
{
    const auto &table = SLDAttributeTable();
    for (size_t i = 0; i < table.size(); ++i) {
        TAttrValue v;
        FillAttribute(i, snap, v);
        if (v.SameAs(FPushed[i]))
            continue;
        PushAttributeEvents(*this, table[i], v);
        FPushed[i] = std::move(v);
    }
    // State and Status as a client reads them: ON turns into ALARM while an attribute is beyond
    // its alarm limits, and Status then names it. Tango sends the device's own state and status
    // with these events, not data given to it.
    const Tango::DevState state = dev_state();
    const std::string status = dev_status();
    if (state == FPushedState && status == FPushedStatus)
        return;
    set_state(state);
    set_status(status);
    if (state != FPushedState) {
        push_change_event("State");
        push_archive_event("State");
    }
    if (status != FPushedStatus) {
        push_change_event("Status");
        push_archive_event("Status");
    }
    FPushedState = state;
    FPushedStatus = status;
}
