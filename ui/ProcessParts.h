// The process's composition root: connects each layer to the parts above it
// that it starts or drives (the application to the engine and the UI server,
// the engine to the peer socket and the Sylvane session). Call once, before
// the application or an engine is made: the executable does so first thing,
// and so does every test, benchmark and fuzz program that links the engine.
#pragma once

void InstallProcessParts();
