#pragma once
// The device's attributes as one table: Tango type, shape, display properties, and how each
// value is taken from a snapshot. Reads and events both go through it.

#include "core/instrument/Snapshot.h"

#include <tango.h>

#include <array>
#include <string>
#include <vector>

// One attribute's value in the form Tango sends it; kept alive until Tango has copied it.
struct TAttrValue {
    std::array<Tango::DevBoolean, 8> Bools{}; // std::vector<bool> has no data()
    std::vector<Tango::DevLong> Longs;
    std::vector<Tango::DevDouble> Doubles;
    std::vector<std::string> Texts;
    std::vector<Tango::DevString> TextPtrs; // into Texts
    Tango::AttrQuality Quality = Tango::ATTR_VALID;
    long Length = 1;
    timeval Time{}; // when the value was read (for a value not from the instrument: now)

    bool SameAs(const TAttrValue &o) const
    {
        return Quality == o.Quality && Length == o.Length && Bools == o.Bools && Longs == o.Longs &&
               Doubles == o.Doubles && Texts == o.Texts;
    }
};

struct TAttrDef {
    const char *Name;
    Tango::CmdArgType Type; // DEV_BOOLEAN, DEV_LONG, DEV_DOUBLE or DEV_STRING
    long MaxX;              // 0: scalar
    const char *Label;
    const char *Unit;
    const char *Format;
    const char *Description;
    const char *MinAlarm, *MaxAlarm, *MinWarning, *MaxWarning;
    bool FromInstrument; // invalid while the instrument's values are unknown
    void (*Fill)(const TInstrumentSnapshot &snap, TAttrValue &v);
};

const std::vector<TAttrDef> &SLDAttributeTable();

// Fills v (value, length, quality) for attribute index i.
void FillAttribute(size_t i, const TInstrumentSnapshot &snap, TAttrValue &v);

// Hands v to Tango as the attribute's value, stamped with its time.
void SetAttributeValue(Tango::Attribute &attr, TAttrValue &v);
// Pushes v as change and archive events of the attribute.
void PushAttributeEvents(Tango::DeviceImpl &dev, const TAttrDef &def, TAttrValue &v);

// The Tango attribute objects for the class's attribute factory.
std::vector<Tango::Attr *> CreateSLDAttrs();
