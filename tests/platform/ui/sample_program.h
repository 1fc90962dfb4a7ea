// A small dialog program for the framework's tests: one dialog with every
// kind of control, a timer, a worker thread that reports through WM_APP, and
// message boxes; and a property sheet whose owner-drawn tab control has a
// disabled tab ("SampleSheet both" enables it); and "SampleHandOver X:", which
// finds a running SampleDialog by its title and hands it a drive as WM_APP.
// Registered as "SampleDialog", "SampleSheet" and "SampleHandOver".
#pragma once

namespace sample {

constexpr int kHang = 1030;
constexpr int kDrive = 1004, kCapacity = 1000, kLabel = 1006, kQuick = 1008, kBar = 1011, kPhase = 1013, kStart = 1012,
              kTicks = 1020;
constexpr unsigned kAboutCommand = 0x10;
constexpr int kReportMessage = 0x8000 + 1;  // WM_APP + 1: the worker's progress
constexpr int kDoneMessage = 0x8000 + 2;

// Registers both programs (idempotent).
void registerPrograms();

}  // namespace sample
