#pragma once

// Giving way to the main program once the update is over.

// Starts the main program from the current directory (the install directory)
// as a child process that the updater leaves to run on its own.
void StartMainProgram();

// Keeps a variable the updater set for itself out of the main program's
// environment. Call before any thread is started.
void DropFromMainProgramEnvironment(const char* name);
