/*
 * Defines the device's read-only attributes in one table and turns an instrument snapshot into
 * their Tango values. Each entry holds the name, type, spectrum length (0 for a scalar), display
 * properties, optional limits, whether the value comes from the instrument, and a function filling
 * a TAttrValue. CreateSLDAttrs builds one Tango attribute per entry, keeping its index; reading
 * one calls TSLDDevice::ReadAttribute with it. FillAttribute fills a TAttrValue for an index from
 * a snapshot, after which SetAttributeValue hands it to a read or PushAttributeEvents sends it as
 * change and archive events.
 */
#include "tango/SLDAttributes.h"

#include "tango/SLDDevice.h"

#include <sys/time.h>

namespace
{

using TChannelBool = bool TChannelSnapshot::*;
using TChannelDouble = double TChannelSnapshot::*;

// A scalar string: one text, Length left at 1.
void Text(TAttrValue &v, const std::string &s)
{
    v.Texts = {s};
}

// Copies one bool field of each channel through a pointer to member; Length becomes the channel
// count, and Bools, cleared beforehand by FillAttribute, is written by index.
template <TChannelBool F> void ChannelBools(const TInstrumentSnapshot &snap, TAttrValue &v)
{
    v.Length = snap.ChannelCount;
    for (int c = 0; c < snap.ChannelCount; ++c)
        v.Bools[size_t(c)] = snap.Channels[size_t(c)].*F;
}

// Same for a double field, appended to Doubles, which FillAttribute empties first.
template <TChannelDouble F> void ChannelDoubles(const TInstrumentSnapshot &snap, TAttrValue &v)
{
    v.Length = snap.ChannelCount;
    for (int c = 0; c < snap.ChannelCount; ++c)
        v.Doubles.push_back(snap.Channels[size_t(c)].*F);
}

// A position in this table is the index each attribute object keeps and passes back on read.
// Limits are strings and nullptr leaves one unset.
const std::vector<TAttrDef> Table = {
    {"DeviceType", Tango::DEV_STRING, 0, "Device type", "", "%s",
     "Device type from the instrument's identification", nullptr, nullptr, nullptr, nullptr, true,
     [](const TInstrumentSnapshot &s, TAttrValue &v) { Text(v, s.DeviceType); }},
    {"SerialNumber", Tango::DEV_STRING, 0, "Serial number", "", "%s",
     "Serial number of the instrument", nullptr, nullptr, nullptr, nullptr, true,
     [](const TInstrumentSnapshot &s, TAttrValue &v) { Text(v, s.SerialNumber); }},
    {"FirmwareVersion", Tango::DEV_STRING, 0, "Firmware version", "", "%s",
     "Firmware version, such as 1.4", nullptr, nullptr, nullptr, nullptr, true,
     [](const TInstrumentSnapshot &s, TAttrValue &v) { Text(v, s.FirmwareVersion); }},
    {"ChannelCount", Tango::DEV_LONG, 0, "Channels", "", "%d",
     "Number of SLD channels (1 to 4); the length of the per-channel spectra", nullptr, nullptr,
     nullptr, nullptr, true,
     [](const TInstrumentSnapshot &s, TAttrValue &v) { v.Longs = {s.ChannelCount}; }},
    {"Remote", Tango::DEV_BOOLEAN, 0, "Computer control", "", "%d",
     "True under computer control (commands accepted), false under front-panel control", nullptr,
     nullptr, nullptr, nullptr, true,
     [](const TInstrumentSnapshot &s, TAttrValue &v) { v.Bools[0] = s.Remote && !s.ServiceMode; }},
    {"Interlock", Tango::DEV_BOOLEAN, 0, "Interlock open", "", "%d",
     "True while the interlock is open: the optical output is disabled", nullptr, nullptr, nullptr,
     nullptr, true, [](const TInstrumentSnapshot &s, TAttrValue &v) { v.Bools[0] = s.Interlock; }},
    {"OutputPower", Tango::DEV_DOUBLE, 0, "Output power", "mW", "%6.1f",
     "Optical output power (reported by firmware 1.x only; invalid otherwise)", nullptr, nullptr,
     nullptr, nullptr, true,
     [](const TInstrumentSnapshot &s, TAttrValue &v) {
         // The value is filled even when not measured; the quality then marks it invalid.
         v.Doubles = {s.OutputPower};
         if (!s.PowerMeasured)
             v.Quality = Tango::ATTR_INVALID;
     }},
    {"HeatSinkTemperature", Tango::DEV_LONG, 0, "Heat-sink temperature", "degC", "%d",
     "Heat-sink temperature; -128 means no sensor", nullptr, "45", nullptr, "40", true,
     [](const TInstrumentSnapshot &s, TAttrValue &v) { v.Longs = {s.HeatSinkTemperature}; }},
    {"SLDOn", Tango::DEV_BOOLEAN, 4, "SLD on", "", "%d", "Per channel: the SLD is emitting",
     nullptr, nullptr, nullptr, nullptr, true, ChannelBools<&TChannelSnapshot::SLDOn>},
    {"TemperatureGood", Tango::DEV_BOOLEAN, 4, "Temperature settled", "", "%d",
     "Per channel: the SLD's temperature has settled (needed to switch it on)", nullptr, nullptr,
     nullptr, nullptr, true, ChannelBools<&TChannelSnapshot::TemperatureGood>},
    {"SLDError", Tango::DEV_BOOLEAN, 4, "SLD error", "", "%d", "Per channel: SLD fault", nullptr,
     nullptr, nullptr, nullptr, true, ChannelBools<&TChannelSnapshot::SLDError>},
    {"TECError", Tango::DEV_BOOLEAN, 4, "TEC error", "", "%d",
     "Per channel: fault of the thermo-electric cooler", nullptr, nullptr, nullptr, nullptr, true,
     ChannelBools<&TChannelSnapshot::TECError>},
    {"ISet", Tango::DEV_DOUBLE, 4, "Set current", "mA", "%6.1f",
     "Per channel: SLD current set point (I_SET)", nullptr, nullptr, nullptr, nullptr, true,
     ChannelDoubles<&TChannelSnapshot::ISet>},
    {"IReal", Tango::DEV_DOUBLE, 4, "SLD current", "mA", "%6.2f",
     "Per channel: measured SLD current (I_REAL)", nullptr, nullptr, nullptr, nullptr, true,
     ChannelDoubles<&TChannelSnapshot::IReal>},
    {"TReal", Tango::DEV_DOUBLE, 4, "SLD temperature (thermistor)", "ohm", "%5.0f",
     "Per channel: the SLD's temperature as the resistance of its thermistor (T_REAL; higher "
     "is colder)",
     nullptr, nullptr, nullptr, nullptr, true, ChannelDoubles<&TChannelSnapshot::TReal>},
    {"IPDReal", Tango::DEV_DOUBLE, 4, "Photodiode current", "uA", "%6.1f",
     "Per channel: measured photodiode current (IPD_REAL)", nullptr, nullptr, nullptr, nullptr,
     true, ChannelDoubles<&TChannelSnapshot::IPDReal>},
    {"ITEC", Tango::DEV_DOUBLE, 4, "TEC current", "A", "%5.2f",
     "Per channel: current of the thermo-electric cooler (I_TEC, signed)", "-2.5", "2.5", nullptr,
     nullptr, true, ChannelDoubles<&TChannelSnapshot::ITEC>},
    {"Switches", Tango::DEV_BOOLEAN, 8, "Switches", "", "%d",
     "The eight device switches by number 1..8 (names in SwitchNames); SetSwitch changes them",
     nullptr, nullptr, nullptr, nullptr, true,
     [](const TInstrumentSnapshot &s, TAttrValue &v) {
         // Always eight values, whatever the channel count.
         v.Length = 8;
         std::copy(s.Switches.begin(), s.Switches.end(), v.Bools.begin());
     }},
    {"SwitchNames", Tango::DEV_STRING, 8, "Switch names", "", "%s",
     "Names of the switches 1..8, in the order of Switches", nullptr, nullptr, nullptr, nullptr,
     false,
     [](const TInstrumentSnapshot &, TAttrValue &v) {
         // Names come from the server, not the snapshot, so this entry is not marked as from the
         // instrument and stays valid without data.
         v.Length = SwitchCount;
         for (int n = 1; n <= SwitchCount; ++n)
             v.Texts.push_back(SwitchName(n));
     }},
    {"SelfTestProgress", Tango::DEV_LONG, 0, "Self-test progress", "%", "%3d",
     "Progress of the running self test; 100 when the last one ended", nullptr, nullptr, nullptr,
     nullptr, false,
     [](const TInstrumentSnapshot &s, TAttrValue &v) { v.Longs = {s.SelfTestProgress}; }},
    {"SelfTestReport", Tango::DEV_STRING, 0, "Self-test report", "", "%s",
     "Report of the last completed self test, one line per line; empty before the first", nullptr,
     nullptr, nullptr, nullptr, false,
     [](const TInstrumentSnapshot &s, TAttrValue &v) { Text(v, s.SelfTestReport); }},
};

// When the values of attribute name were last read: for a spectrum, the oldest of its channels.
TReadTime ReadTimeOf(const std::string &name, const TInstrumentSnapshot &snap)
{
    // Each attribute takes the read time recorded for its group (identification, mode, channel
    // states, temperature, switches); a spectrum takes the oldest of its ChannelCount channels,
    // and a name not listed falls back to the snapshot's SampleTime.
    const TReadTimes &r = snap.ReadAt;
    const int n = snap.ChannelCount;
    if (name == "DeviceType" || name == "SerialNumber" || name == "FirmwareVersion" ||
        name == "ChannelCount")
        return r.Identification;
    if (name == "Remote")
        return r.Mode;
    if (name == "Interlock" || name == "SLDOn" || name == "TemperatureGood" || name == "SLDError" ||
        name == "TECError")
        return r.ChannelStates;
    if (name == "OutputPower" || name == "HeatSinkTemperature")
        return r.Temperature;
    if (name == "Switches")
        return r.Switches;
    if (name == "ISet")
        return OldestOf(r.ISet, n);
    if (name == "IReal")
        return OldestOf(r.IReal, n);
    if (name == "TReal")
        return OldestOf(r.TReal, n);
    if (name == "IPDReal")
        return OldestOf(r.IPDReal, n);
    if (name == "ITEC")
        return OldestOf(r.ITEC, n);
    return snap.SampleTime;
}

// A value from the instrument carries the time it was last really read, also once it is no
// longer valid; what the server knows by itself is as new as the request.
timeval SampleTime(const std::string &name, const TInstrumentSnapshot &snap, bool fromInstrument)
{
    // A zero read time means never read. It is used when known and either the attribute comes from
    // the instrument or the snapshot has data; otherwise the time is now. So an instrument value
    // without data keeps its last real read time, while a server value without data is stamped
    // now.
    const TReadTime read = fromInstrument ? ReadTimeOf(name, snap) : snap.SampleTime;
    const bool known = read.time_since_epoch().count() != 0;
    const auto t =
        known && (snap.HasData || fromInstrument) ? read : std::chrono::system_clock::now();
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    // Splits microseconds into seconds and the rest: 5 250 000 µs give {5, 250000}.
    return {time_t(us / 1000000), suseconds_t(us % 1000000)};
}

// Attribute objects call back into the device, which holds the snapshot of this request.
class TSLDAttr : public Tango::Attr
{
public:
    // The device is cast to TSLDDevice without a check, so these attributes belong on that class
    // only; FIndex is the entry's position in Table.
    TSLDAttr(size_t index, const TAttrDef &s)
        : Tango::Attr(s.Name, s.Type, Tango::READ), FIndex(index)
    {
    }
    void read(Tango::DeviceImpl *dev, Tango::Attribute &att) override
    {
        static_cast<TSLDDevice *>(dev)->ReadAttribute(FIndex, att);
    }

private:
    size_t FIndex;
};

class TSLDSpectrumAttr : public Tango::SpectrumAttr
{
public:
    // As above, for an entry with MaxX above 0, which is the spectrum's largest length.
    TSLDSpectrumAttr(size_t index, const TAttrDef &s)
        : Tango::SpectrumAttr(s.Name, s.Type, Tango::READ, s.MaxX), FIndex(index)
    {
    }
    void read(Tango::DeviceImpl *dev, Tango::Attribute &att) override
    {
        static_cast<TSLDDevice *>(dev)->ReadAttribute(FIndex, att);
    }

private:
    size_t FIndex;
};

} // namespace

const std::vector<TAttrDef> &SLDAttributeTable()
{
    return Table;
}

void FillAttribute(size_t i, const TInstrumentSnapshot &snap, TAttrValue &v)
{
    // Every buffer, the quality and the length are reset first, so nothing from an earlier fill of
    // another attribute stays.
    const TAttrDef &def = Table[i];
    v.Bools.fill(false);
    v.Longs.clear();
    v.Doubles.clear();
    v.Texts.clear();
    v.Quality = Tango::ATTR_VALID;
    v.Length = 1;
    def.Fill(snap, v);
    // The pointer list is built only after Fill, when Texts has its final size, since growing the
    // vector may move the strings; Tango's string form takes an array of char pointers.
    v.TextPtrs.clear();
    for (std::string &t : v.Texts)
        v.TextPtrs.push_back(const_cast<char *>(t.c_str()));
    // Without data every instrument attribute is invalid, whatever its fill set.
    if (def.FromInstrument && !snap.HasData)
        v.Quality = Tango::ATTR_INVALID;
    v.Time = SampleTime(def.Name, snap, def.FromInstrument);
}

void SetAttributeValue(Tango::Attribute &attr, TAttrValue &v)
{
    timeval &t = v.Time;
    // The buffer is chosen by the attribute's type; any other type, here only strings, uses the
    // pointer list.
    switch (attr.get_data_type()) {
    case Tango::DEV_BOOLEAN:
        attr.set_value_date_quality(v.Bools.data(), t, v.Quality, v.Length);
        break;
    case Tango::DEV_LONG:
        attr.set_value_date_quality(v.Longs.data(), t, v.Quality, v.Length);
        break;
    case Tango::DEV_DOUBLE:
        attr.set_value_date_quality(v.Doubles.data(), t, v.Quality, v.Length);
        break;
    default:
        attr.set_value_date_quality(v.TextPtrs.data(), t, v.Quality, v.Length);
        break;
    }
}

void PushAttributeEvents(Tango::DeviceImpl &dev, const TAttrDef &def, TAttrValue &v)
{
    timeval &t = v.Time;
    const std::string name = def.Name;
    // Both a change and an archive event go out on every call with the same value, time and
    // quality; the detection Tango would do is switched off in CreateSLDAttrs.
    switch (def.Type) {
    case Tango::DEV_BOOLEAN:
        dev.push_change_event(name, v.Bools.data(), t, v.Quality, v.Length);
        dev.push_archive_event(name, v.Bools.data(), t, v.Quality, v.Length);
        break;
    case Tango::DEV_LONG:
        dev.push_change_event(name, v.Longs.data(), t, v.Quality, v.Length);
        dev.push_archive_event(name, v.Longs.data(), t, v.Quality, v.Length);
        break;
    case Tango::DEV_DOUBLE:
        dev.push_change_event(name, v.Doubles.data(), t, v.Quality, v.Length);
        dev.push_archive_event(name, v.Doubles.data(), t, v.Quality, v.Length);
        break;
    default:
        dev.push_change_event(name, v.TextPtrs.data(), t, v.Quality, v.Length);
        dev.push_archive_event(name, v.TextPtrs.data(), t, v.Quality, v.Length);
        break;
    }
}

std::vector<Tango::Attr *> CreateSLDAttrs()
{
    std::vector<Tango::Attr *> out;
    for (size_t i = 0; i < Table.size(); ++i) {
        const TAttrDef &s = Table[i];
        // A spectrum when MaxX is above 0; both kinds are returned through their Tango::Attr base.
        Tango::Attr *a = s.MaxX > 0 ? static_cast<Tango::Attr *>(new TSLDSpectrumAttr(i, s))
                                    : new TSLDAttr(i, s);
        Tango::UserDefaultAttrProp prop;
        prop.set_label(s.Label);
        prop.set_description(s.Description);
        // Unit is a C string: only a non-empty one is set; absent limits are left to Tango's
        // defaults.
        if (*s.Unit)
            prop.set_unit(s.Unit);
        prop.set_format(s.Format);
        if (s.MinAlarm)
            prop.set_min_alarm(s.MinAlarm);
        if (s.MaxAlarm)
            prop.set_max_alarm(s.MaxAlarm);
        if (s.MinWarning)
            prop.set_min_warning(s.MinWarning);
        if (s.MaxWarning)
            prop.set_max_warning(s.MaxWarning);
        a->set_default_properties(prop);
        // The worker pushes events itself when values change; Tango needs not poll.
        a->set_change_event(true, false);
        a->set_archive_event(true, false);
        out.push_back(a);
    }
    return out;
}
