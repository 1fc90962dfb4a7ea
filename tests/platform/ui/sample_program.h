// A small dialog program for the framework's tests: one dialog with every
// kind of control, a timer, a worker thread that reports through WM_APP, and
// message boxes; and a property sheet whose owner-drawn tab control has a
// disabled tab. Registered as "SampleDialog" and "SampleSheet".
#pragma once

namespace sample {

constexpr int kDrive = 1004, kCapacity = 1000, kLabel = 1006, kQuick = 1008, kBar = 1011, kPhase = 1013,
              kStart = 1012, kTicks = 1020;
constexpr unsigned kAboutCommand = 0x10;
constexpr int kReportMessage = 0x8000 + 1;  // WM_APP + 1: the worker's progress
constexpr int kDoneMessage = 0x8000 + 2;

// Registers both programs (idempotent).
void registerPrograms();

}  // namespace sample
