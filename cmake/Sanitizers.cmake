# ASan and UBSan for every target of the build when TARNOVA_SANITIZE is on.
if(TARNOVA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The fuzz build instruments everything for coverage; only the fuzz targets
# link the libFuzzer driver itself.
if(TARNOVA_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
