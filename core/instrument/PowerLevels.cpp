#include "core/instrument/PowerLevels.h"

#include "core/AuditLog.h"
#include "device/Commands.h"
#include "device/Driver.h"

#include <QJsonArray>

namespace PowerLevels
{
namespace
{

int ChannelsOf(const TDriver &drv)
{
    return qBound(0, drv.Model().ChannelCount, 4);
}

void Apply(TDriver &drv, const TLevels &levels)
{
    for (int i = 1, n = ChannelsOf(drv); i <= n; ++i)
        drv.Transact(Commands::SetLevel(i, LevelParam(drv.Model(), i), levels[i]));
}

bool StoreApplied(TDriver &drv)
{
    // The driver tells the operator what the store result said ("Saved", "Saving error"),
    // whatever lines came before it; no store result at all it cannot tell. Emulation has no
    // instrument to answer.
    const bool decoded = drv.Transact(Commands::StoreLevels());
    return drv.Model().Emul || decoded;
}

// The levels sent and whether the instrument confirmed the store.
void Audit(const TDriver &drv, const TLevels &levels, bool factory, bool stored)
{
    QJsonArray sent;
    for (int i = 1, n = ChannelsOf(drv); i <= n; ++i)
        sent << levels[i];
    TAuditLog(TAuditLog::DefaultPath())
        .Record(QStringLiteral("window"),
                {QStringLiteral("power_store"),
                 {{QStringLiteral("levels"), sent}, {QStringLiteral("factory"), factory}}},
                stored, StoreFailedText());
}

} // namespace

int LevelParam(const TDeviceModel &model, int channel)
{
    return model.Channels[channel].State.ACC_MODE ? 4 : 5;
}

QString StoreFailedText()
{
    return QStringLiteral("Saving error");
}

void Read(TDriver &drv)
{
    for (int i = 1, n = ChannelsOf(drv); i <= n; ++i) {
        drv.Transact(Commands::SetParam(i, MaxLevelParam));
        drv.Transact(Commands::SetParam(i, LevelParam(drv.Model(), i)));
    }
}

bool Store(TDriver &drv, const TLevels &levels)
{
    Apply(drv, levels);
    const bool stored = StoreApplied(drv);
    Audit(drv, levels, false, stored);
    return stored;
}

bool Reset(TDriver &drv, TLevels &factory)
{
    for (int i = 1, n = ChannelsOf(drv); i <= n; ++i) {
        const int k = LevelParam(drv.Model(), i);
        drv.Transact(Commands::FactoryParam(i, k));
        factory[i] = drv.Model().Channels[i].SetParams[k].FactoryValue;
    }
    Apply(drv, factory);
    const bool stored = StoreApplied(drv);
    Audit(drv, factory, true, stored);
    return stored;
}

} // namespace PowerLevels
