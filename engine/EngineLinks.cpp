/*
 * Gives EngineLinks its defaulted virtual destructor, defined here rather than in the header.
 */
#include "engine/EngineLinks.h"

EngineLinks::~EngineLinks() = default;
