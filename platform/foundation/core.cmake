# Object runtime, dynamic values, system log, thread labels and the standard descriptors.
kestrel_library(kestrel_foundation
  SOURCES Value.cpp Object.cpp Log.cpp ThreadLabel.cpp StandardDescriptors.cpp
  DEPS Threads::Threads)
