// Stub until the owner's file lands.
#include "integration/LogToVantrel.h"

void cfg_dispatch(CfgEvent*) {}
void LogToVantrel::processApplicationChange(CfgEvent*) {}
void LogToVantrel::processIVRChange(CfgEvent*) {}
void LogToVantrel::processPort(CfgEvent*) {}
void LogToVantrel::removePort(CfgEvent*) {}
void LogToVantrel::processPortChange(CfgEvent*) {}
void LogToVantrel::changeAgentProperties(CfgDeltaIVRPort*) {}
void LogToVantrel::removeAgent(int) {}
void LogToVantrel::resendLogin() {}
