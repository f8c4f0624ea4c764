// Feeds arbitrary bytes to the reply decoders, as a misbehaving device or a noisy line would.

#include "device/Driver.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static TDriver drv; // no port: decoding only
    if (size == 0)
        return 0;
    // The first byte chooses the model's shape, the rest is the reply.
    TDeviceModel m = drv.Model();
    m.ChannelCount = data[0] % 6;
    m.Version = (data[0] & 0x80) ? QStringLiteral("1.4") : QStringLiteral("2.0");
    drv.SetModel(m);
    const QString reply =
        QString::fromLatin1(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    drv.ParseString(reply);
    drv.Initialize(reply.isEmpty() ? QStringLiteral("I") : reply);
    for (int c = 1; c <= 4; ++c)
        for (int p = 0; p <= 9; ++p)
            (void)drv.Model().FormatParamStr(c, p, p != 0 || c > 2, c == 4);
    return 0;
}
