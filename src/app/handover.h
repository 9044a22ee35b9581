#pragma once

// Giving way to the main program once the update is over.

// Records the environment and the signal dispositions and mask the updater was
// started with, for the main program. Call first thing in main(), before the
// toolkit (which ignores SIGPIPE and sets variables of its own) or anything
// else changes them, and before any thread is started.
void CaptureMainProgramEnvironment();

// Starts the main program from the current directory (the install directory)
// as a child process that the updater leaves to run on its own, with what
// CaptureMainProgramEnvironment recorded.
void StartMainProgram();
