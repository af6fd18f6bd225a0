#include "engine/EngineLinks.h"

EngineLinks g_engineLinks;

PeerTransport::~PeerTransport() = default;
