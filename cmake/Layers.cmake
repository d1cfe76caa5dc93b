# The core's layers, lowest first. Each layer is the static library pv_<layer> built from
# src/<layer> and links only the layers below it.
set(PV_CORE_LAYERS platform host order submit dialog)

# pv_check_layers(): makes the build fail on a layer that needs a layer above it.
# For each layer, a small program links the layer's whole archive (every object, used or
# not) against the libraries of the layers below only, so any symbol the layer takes from a
# layer above stays undefined and the link fails. Includes are checked by the test
# "layers.includes" (cmake/CheckLayerIncludes.cmake), which also catches a header-only use.
function(pv_check_layers)
  foreach(layer IN LISTS PV_CORE_LAYERS)
    add_executable(pv_${layer}_layer_check ${PROJECT_SOURCE_DIR}/cmake/LayerCheck.cpp)
    target_link_libraries(pv_${layer}_layer_check PRIVATE
      "$<LINK_LIBRARY:WHOLE_ARCHIVE,pv_${layer}>")
  endforeach()
endfunction()
