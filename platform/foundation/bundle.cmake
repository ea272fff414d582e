# Bundles, property lists, app-group containers and preferred languages.
kestrel_library(kestrel_foundation_bundle
  SOURCES PropertyList.cpp Bundle.cpp FileManager.cpp Locale.cpp
  DEPS kestrel_foundation PkgConfig::PLIST)
