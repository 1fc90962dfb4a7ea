// Where the formatter meets its Media Recovery side: the recovery download dialog
// that start-up runs when the player is attached in recovery mode, and the Media
// Recovery page of the sheet, both defined in recovery_page.cpp.
#pragma once
#include <memory>

#include "platform/ui/afxwin.h"

// Runs the recovery download dialog modally (the player is in recovery mode) and
// returns its driversLoaded flag: true when the player answered as a normal device
// afterwards, so that the formatter may go on and open its sheet.
bool RunRecoveryDownloadDialog();

// The Media Recovery page (dialog 103) for the sheet of the given mode.
std::unique_ptr<CPropertyPage> CreateMediaRecoveryPage(int mode, CPropertySheet* sheet);
