/*
 * Reads the model's last-read state: whether any SLD is on, through the shared AnySldOn rule, and
 * a channel parameter's display text, its stored value times Factor formatted by Mask.
 */
#include "device/DeviceModel.h"

#include <algorithm>

bool TDeviceModel::AnySldOn() const
{
    return ::AnySldOn(ChannelCount, [this](int n) { return Channels[size_t(n)].State.SLD_ON; });
}

QString TDeviceModel::FormatParamStr(int AChannel, int AParam, bool ASet, bool AFactory) const
{
    if (AChannel < 1 || AChannel > 4)
        return {};
    const TSLDChannel &ch = Channels[size_t(AChannel)];
    // Set and factory values share SetParams (0..9); measured ones use Params (1..8).
    if (ASet || AFactory) {
        if (AParam < 0 || AParam > 9)
            return {};
        const TChannelParameter &e = ch.SetParams[size_t(AParam)];
        return FormatFloat(e.Mask, double(AFactory ? e.FactoryValue : e.Value) * e.Factor);
    }
    if (AParam < 1 || AParam > 8)
        return {};
    const TChannelParameter &e = ch.Params[size_t(AParam)];
    return FormatFloat(e.Mask, double(e.Value) * e.Factor);
}
