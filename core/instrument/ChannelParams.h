#pragma once
// The channel parameters the session reads into its snapshot (their commands: device/Commands.h).

namespace ChannelParams
{

// Measured parameters.
constexpr int ParamITec = 1, ParamTReal = 5, ParamIReal = 6, ParamIpdReal = 7;
// The set parameter served as ISet.
constexpr int SetParamISet = 4;

} // namespace ChannelParams
