# Object runtime, dynamic values, system log, thread labels.
kestrel_library(kestrel_foundation
  SOURCES Value.cpp Object.cpp Log.cpp ThreadLabel.cpp
  DEPS Threads::Threads)
