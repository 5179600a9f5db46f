# Library routines linked into the image (and compiled into the unit tests).
set(ORVAK_LIB_SOURCES)
