# Object runtime, dynamic values, system log, thread labels, the standard descriptors, the file
# size limit met as a write error, the stop signals, paths removed on a stop signal, and child
# processes that end with their parent.
kestrel_library(kestrel_foundation
  SOURCES Value.cpp Object.cpp Log.cpp ThreadLabel.cpp StandardDescriptors.cpp FileSizeLimit.cpp
          StopSignals.cpp RemovedOnStop.cpp ChildProcess.cpp
  DEPS Threads::Threads)
