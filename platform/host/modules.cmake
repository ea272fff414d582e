# The native-module framework: module base, definitions, application context, registry.
kestrel_library(kestrel_host_modules
  SOURCES AppContext.cpp Module.cpp ModuleDefinition.cpp ModuleRegistry.cpp
  DEPS kestrel_foundation kestrel_dispatch)
