# The system broadcast picker view and the broadcast service that its button asks.
kestrel_library(kestrel_replaykit_picker
  SOURCES SystemBroadcastPickerView.cpp BroadcastService.cpp
  DEPS kestrel_uikit kestrel_foundation_bundle kestrel_foundation_notify Threads::Threads)
