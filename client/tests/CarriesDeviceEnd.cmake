# cmake -DPROGRAM=<program> -DNM=<nm> -P CarriesDeviceEnd.cmake
# Fails unless the program defines the classes of the tunnel's device end:
# its top object, the device channels, the link-through server with its
# link-throughs, and the P2P device.
if(NOT PROGRAM OR NOT NM)
  message(FATAL_ERROR "PROGRAM and NM must be given")
endif()
execute_process(COMMAND ${NM} -C --defined-only ${PROGRAM}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${PROGRAM}")
endif()
set(missing "")
foreach(class CProxyServerImpl CProxyChannelServer CLinkThroughServer CLinkThroughServerImpl
              CP2PLinkThroughServer CP2PDeviceImpl)
  string(FIND "${symbols}" "Orvik::Tou::${class}::" at)
  if(at EQUAL -1)
    list(APPEND missing ${class})
  endif()
endforeach()
if(missing)
  string(REPLACE ";" ", " missing "${missing}")
  message(FATAL_ERROR "${PROGRAM} lacks the device end's ${missing}")
endif()
