# AddressSanitizer + UndefinedBehaviorSanitizer for the whole build (preset "sanitize").
option(TALVEX_SANITIZE "Build with ASan and UBSan" OFF)
if(TALVEX_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
