# The formatter's Media Recovery side: the recovery download dialog and the Media
# Recovery page. Set HVUSBMSCFORMAT_RECOVERY_SOURCES to the files that define
# RunRecoveryDownloadDialog and CreateMediaRecoveryPage (formatter/recovery_hook.h)
# and their helpers; until then it holds the stand-ins of recovery_hook.cpp.
