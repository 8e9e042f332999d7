# AddressSanitizer + UndefinedBehaviorSanitizer for the whole build (preset "sanitize").
option(TALVEX_SANITIZE "Build with ASan and UBSan" OFF)
if(TALVEX_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer for the whole build, GoogleTest included (preset "tsan"). It cannot be combined
# with AddressSanitizer.
option(TALVEX_TSAN "Build with ThreadSanitizer" OFF)
if(TALVEX_TSAN)
    if(TALVEX_SANITIZE)
        message(FATAL_ERROR "TALVEX_TSAN and TALVEX_SANITIZE cannot be combined")
    endif()
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()
