/*
 * Out-of-line virtual destructor, so implementations can be deleted through a PeerTransport
 * pointer.
 */
#include "engine/PeerTransport.h"

PeerTransport::~PeerTransport() = default;
