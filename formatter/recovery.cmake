# The formatter's Media Recovery page and recovery download dialog: their sources
# are added to the formatter's targets here (empty until they exist).
