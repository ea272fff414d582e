# The broadcast sample handler base class and the extension host (the extension process's main).
kestrel_library(kestrel_replaykit_handler
  SOURCES BroadcastSampleHandler.cpp SyntheticScreen.cpp ExtensionHost.cpp
  DEPS kestrel_coremedia kestrel_foundation kestrel_foundation_bundle Threads::Threads)
