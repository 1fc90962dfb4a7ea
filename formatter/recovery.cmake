# The formatter's Media Recovery side: the recovery download dialog (the shared
# recovery loader with the formatter's texts) and the Media Recovery page, which
# define RunRecoveryDownloadDialog and CreateMediaRecoveryPage (recovery_hook.h).
set(HVUSBMSCFORMAT_RECOVERY_SOURCES recovery_page.cpp)
set(HVUSBMSCFORMAT_RECOVERY_LIBRARIES zq_updater_ui)
