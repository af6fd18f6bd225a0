#include "engine/AdapterSet.h"

AdapterSet* g_adapters = nullptr;

AdapterSet::AdapterSet() {}
AdapterSet::~AdapterSet() {}
void AdapterSet::OpenAll(uint8_t) {}
void AdapterSet::OpenDevices() {}
void AdapterSet::KeepOnly(MirelAdapter*) {}
void AdapterSet::SendToAll(const uint8_t*, uint32_t) {}
