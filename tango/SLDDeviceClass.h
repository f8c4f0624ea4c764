#pragma once
// TSLDDeviceClass: the Tango class "TervaloniqueSLD": its commands, attributes, properties and
// the description of what its states mean.

#include <tango.h>

class TSLDDeviceClass : public Tango::DeviceClass
{
public:
    static TSLDDeviceClass *Init(const char *name);
    static constexpr const char *ClassName = "TervaloniqueSLD";

protected:
    explicit TSLDDeviceClass(std::string &name);
    void command_factory() override;
    void attribute_factory(std::vector<Tango::Attr *> &attrs) override;
    void device_factory(const Tango::DevVarStringArray *names) override;

private:
    static TSLDDeviceClass *FInstance;
};

// The state mapping and the device's purpose, shown by clients as the device description.
const char *SLDClassDescription();
