# Object runtime, dynamic values, system log, thread labels, the standard descriptors, the file
# size limit met as a write error, and paths removed on a stop signal.
kestrel_library(kestrel_foundation
  SOURCES Value.cpp Object.cpp Log.cpp ThreadLabel.cpp StandardDescriptors.cpp FileSizeLimit.cpp
          RemovedOnStop.cpp
  DEPS Threads::Threads)
