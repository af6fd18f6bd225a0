/*
 * Defines the abstract parts interface's defaulted virtual destructor out of line.
 */
#include "app/AppParts.h"

AppParts::~AppParts() = default;
