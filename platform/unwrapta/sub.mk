global-incdirs-y += include
srcs-y += unwrapta.c
