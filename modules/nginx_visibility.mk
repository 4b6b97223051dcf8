# Read after the Makefile nginx's configure writes: the modules' own objects (objs/addon/...)
# are compiled with hidden symbols, so that a module exports only its record. nginx's generated
# module lists (objs/<module>_modules.o) keep theirs: nginx looks them up by name when it loads
# a module.
objs/addon/%.o: CFLAGS += -fvisibility=hidden
