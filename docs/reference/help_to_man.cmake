# Writes the man(1) page of varnel-sim from its --help text.
#   cmake -DPROGRAM=path [-DEMULATOR=...] -DOUTPUT=varnel-sim.1 -DVERSION=x.y.z -P help_to_man.cmake
execute_process(COMMAND ${EMULATOR} ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed: ${status}")
endif()
string(REPLACE "${PROGRAM}" "varnel-sim" help "${help}")
string(REPLACE "\\" "\\e" help "${help}")
string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" help "\n${help}")
string(TIMESTAMP date "%Y-%m-%d" UTC)
file(WRITE ${OUTPUT} ".TH VARNEL-SIM 1 ${date} \"Varnel ${VERSION}\" \"Varnel tools\"
.SH NAME
varnel-sim \\- a virtual reader for the Varnel library
.SH SYNOPSIS
.B varnel-sim
[\\fIOPTIONS\\fR]
.SH DESCRIPTION
varnel-sim answers every command of the readers' host protocol over TCP and pseudo-terminals,
with a field of simulated tags, settings kept across restarts and fault injection. Applications,
the examples and the tests use it in place of a reader. It runs until interrupted (Ctrl-C or
SIGTERM) and prints one line per reader with its address, TCP port and terminal.
.SH OPTIONS
.nf
${help}
.fi
.SH EXAMPLES
.nf
varnel-sim --tcp 127.0.0.1:6000 --tags 20
varnel-sim --tcp 127.0.0.1:0 --readers 3      # free ports, printed
varnel-sim --pty --pty-link /tmp/reader       # a serial reader on a pseudo-terminal
.fi
.SH SEE ALSO
.BR varnel (1),
.BR varnel (3)
")
