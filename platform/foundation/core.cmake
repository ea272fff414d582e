# Object runtime, dynamic values, system log, thread labels, the standard descriptors and paths
# removed on a stop signal.
kestrel_library(kestrel_foundation
  SOURCES Value.cpp Object.cpp Log.cpp ThreadLabel.cpp StandardDescriptors.cpp RemovedOnStop.cpp
  DEPS Threads::Threads)
