# Warnings for the project's own targets.
function(tarnova_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
