# Writes guest_features.h: HAVE_<name> 1 for every Ko function that the engine
# library defines, 0 for the others the guest program knows about. Run with
# -DNM=... -DLIB=... -DOUT=...
set(functions
  KoCommand KoScanDrives KoGetDriveHandle KoReleaseDriveHandle KoDriveDescr
  KoGetReadyStatus KoGetMediumStatus KoEject KoReserve KoResetDrive KoSetCommandMonitor
  KoGetSectorsOpen KoGetSectors KoGetSectorsClose
  KoGetDiscBasicInfo KoGetDiscAdvancedInfo KoGetDiscSessionInfo KoGetDiscTrackInfo
  KoInputDriveOpen KoDI KoInputStart KoComoVa KoInputEnd KoInputClose)
execute_process(COMMAND ${NM} --defined-only -g ${LIB}
  OUTPUT_VARIABLE symbols ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${LIB}")
endif()
set(text "// Generated from the engine library's symbols; do not edit.\n#pragma once\n")
foreach(f IN LISTS functions)
  if(symbols MATCHES "[ \t]T ${f}\n")
    string(APPEND text "#define HAVE_${f} 1\n")
  else()
    string(APPEND text "#define HAVE_${f} 0\n")
  endif()
endforeach()
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
