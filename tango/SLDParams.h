#pragma once
// The channel parameters the Tango server reads and serves (their commands: Commands.h).

namespace SLDParams
{

// Measured parameters.
constexpr int ParamITec = 1, ParamTReal = 5, ParamIReal = 6, ParamIpdReal = 7;
// The set parameter served as ISet.
constexpr int SetParamISet = 4;

} // namespace SLDParams
