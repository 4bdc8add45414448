# cmake -DSRC=<model file> -DDESTS=<dir;dir;...> -P place_vad_model.cmake
# Copies the voice-activity model beside the programs when scripts/setup has installed it; run at
# every build, so a tree configured before the install still gets the file.
if(EXISTS "${SRC}")
  foreach(dir ${DESTS})
    file(MAKE_DIRECTORY "${dir}")
    file(COPY_FILE "${SRC}" "${dir}/silero_vad_v5.onnx" ONLY_IF_DIFFERENT)
  endforeach()
else()
  message(WARNING "The voice-activity model is missing (${SRC}): run scripts/setup. "
                  "Without it the energy-spectral detector is used.")
endif()
