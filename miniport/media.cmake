# The media layers of hvscsi (flash command set, translation layer, card):
# target_sources(hvscsi PRIVATE ...).
