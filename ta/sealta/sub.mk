global-incdirs-y += include
srcs-y += sealta.c
