// tervalonique-tango: the Tango device server of the light source. One device per instrument;
// several devices may run in one process, one port each.

#include "tango/SLDDevice.h"
#include "tango/SLDDeviceClass.h"

#include <tango.h>

#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

void Tango::DServer::class_factory()
{
    // Tango calls this from server_init; Init hands back the single class object.
    add_class(TSLDDeviceClass::Init(TSLDDeviceClass::ClassName));
}

namespace
{

const char *const Usage =
    "Usage: tervalonique-tango INSTANCE [--Port=PORT] [--PollingPeriod=MS] [--PowerOnDelay=MS]\n"
    "                          [--ReadOnly=true|false] [--SwitchOffOnStop=true|false]\n"
    "                          [--AutoReconnect=true|false] [--LongLoss=MS] [--ShareGroup=GROUP]\n"
    "                          [Tango options]\n"
    "Serves every light source listed for INSTANCE as a Tango device of class TervaloniqueSLD.\n"
    "Device properties come from the Tango database (or a -file= database); the --NAME=VALUE\n"
    "options give the value of a property the database does not hold, as with -nodb.\n"
    "Examples:\n"
    "  tervalonique-tango lab -file=lab.db -ORBendPoint giop:tcp:127.0.0.1:10000\n"
    "  tervalonique-tango lab -nodb -dlist lab/sld/1 --Port=/dev/ttyUSB0 \\\n"
    "      -ORBendPoint giop:tcp:127.0.0.1:10000\n";

// These must be the names ReadProperties looks up; an option with any other name is left for Tango
// to parse.
const char *const Properties[] = {"Port",     "PollingPeriod",   "PowerOnDelay",
                                  "ReadOnly", "SwitchOffOnStop", "AutoReconnect",
                                  "LongLoss", "ShareGroup"};

} // namespace

int main(int argc, char *argv[])
{
    // Our own options are taken out before Tango parses the rest.
    std::map<std::string, std::string> defaults;
    // args holds argv's own pointers, so no string is copied.
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::cout << Usage;
            return 0;
        }
        bool ours = false;
        for (const char *p : Properties) {
            const std::string prefix = std::string("--") + p + "=";
            // This is a prefix test: "--Port=/dev/ttyUSB0" stores defaults["Port"] =
            // "/dev/ttyUSB0". A repeated option keeps its last value.
            if (a.rfind(prefix, 0) == 0) {
                defaults[p] = a.substr(prefix.size());
                ours = true;
            }
        }
        if (!ours)
            args.push_back(argv[i]);
    }
    // Set before Tango creates any device, because each device's init_device reads them through
    // ReadProperties.
    TSLDDevice::SetPropertyDefaults(std::move(defaults));
    int n = int(args.size());
    // Tango expects a null pointer after the last argument; n does not count it.
    args.push_back(nullptr);

    try {
        Tango::Util *tg = Tango::Util::init(n, args.data());
        // One client request per device at a time; the event pusher takes the same monitor.
        tg->set_serial_model(Tango::BY_DEVICE);
        tg->server_init(false);
        std::cout << "Ready to accept request" << std::endl;
        // Blocks until the server is told to shut down.
        tg->server_run();
    } catch (const std::bad_alloc &) {
        std::cerr << "Can't allocate memory to store device object" << std::endl;
        return 1;
    } catch (const CORBA::Exception &e) {
        Tango::Except::print_exception(e);
        return 1;
    }
    // Reached only after server_run returns; the exception paths leave without cleanup.
    Tango::Util::instance()->server_cleanup();
    return 0;
}
