# Makes the manual page and the bash completion of qortyx from its own help
# texts, so that neither can drift from the program:
#   cmake -DQORTYX=path/to/qortyx -DVERSION=1.0.0 -DMAN=out/qortyx.1
#         -DCOMPLETION=out/qortyx -P QORTyxHelpPages.cmake
# "qortyx --help" gives the usage, the description, the commands and the exit
# statuses; "qortyx COMMAND --help" each command's synopsis and text.

function(qor_help out)
  execute_process(COMMAND ${QORTYX} ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${QORTYX} ${ARGN} failed (${rc})")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Text made safe for roff: backslashes, and a dot or quote that would start
# a request at the beginning of a line.
function(qor_roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The text of "help" between the line "heading" and the next blank line.
function(qor_block out help heading)
  string(FIND "${help}" "\n${heading}\n" start)
  if(start LESS 0)
    message(FATAL_ERROR "qortyx --help has no '${heading}' block")
  endif()
  string(LENGTH "\n${heading}\n" skip)
  math(EXPR start "${start} + ${skip}")
  string(SUBSTRING "${help}" ${start} -1 rest)
  string(FIND "${rest}" "\n\n" end)
  string(SUBSTRING "${rest}" 0 ${end} block)
  set(${out} "${block}" PARENT_SCOPE)
endfunction()

qor_help(help --help)
string(REGEX MATCH "^usage: qortyx ([^\n]*)" _ "${help}")
set(usage "${CMAKE_MATCH_1}")
# The description: the paragraph after the usage line.
string(REGEX MATCH "\n\n([^\n]+(\n[^\n]+)*)\n\ncommands:" _ "${help}")
set(description "${CMAKE_MATCH_1}")
qor_block(command_block "${help}" "commands:")
qor_block(exit_block "${help}" "exit status:")
string(REGEX MATCHALL "(^|\n)  [a-z-]+" commands "${command_block}")
list(TRANSFORM commands STRIP)

# ---- The manual page --------------------------------------------------------

qor_roff(usage_roff "${usage}")
qor_roff(description_roff "${description}")
set(man ".TH QORTYX 1 \"\" \"qortyx ${VERSION}\" \"User Commands\"\n")
string(APPEND man ".SH NAME\nqortyx \\- every public operation of the QORTyx library as a command\n")
string(APPEND man ".SH SYNOPSIS\n.B qortyx\n${usage_roff}\n")
string(APPEND man ".SH DESCRIPTION\n${description_roff}\n.PP\n")
string(APPEND man "The library's trace and error lines go to standard output; then the command "
                  "prints its results as \"key: value\" lines and last \"result: 0x%08X\" with "
                  "the operation's result code. A failure also prints one line on standard "
                  "error that names the code and the reason.\n")
string(APPEND man ".SH COMMANDS\n")
set(options "")
foreach(command ${commands})
  qor_help(text ${command} --help)
  string(REGEX MATCH "^usage: qortyx ${command} ([^\n]*)\n\n(.*)$" _ "${text}")
  set(synopsis "${CMAKE_MATCH_1}")
  string(STRIP "${CMAKE_MATCH_2}" body)
  qor_roff(synopsis_roff "${synopsis}")
  qor_roff(body_roff "${body}")
  string(REPLACE "\n\n" "\n.IP\n" body_roff "${body_roff}")
  string(APPEND man ".TP\n.B qortyx ${command}\n${synopsis_roff}\n.RS\n${body_roff}\n.RE\n")
  # For the completion: the command's options, and the choices of those
  # whose value is one of a few words ("--mode 1|2").
  string(REGEX MATCHALL "--[a-z-]+( [a-z0-9]+(\\|[a-z0-9]+)+)?" found "${synopsis}")
  set(names "")
  foreach(option ${found})
    string(REGEX MATCH "^--[a-z-]+" name "${option}")
    list(APPEND names ${name})
    if(option MATCHES " (.+)$")
      string(REPLACE "|" " " choices "${CMAKE_MATCH_1}")
      set(choices_${name} "${choices}")
      list(APPEND choice_options ${name})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(JOIN names " " names)
  string(APPEND options "    ${command}) options=\"${names}\" ;;\n")
endforeach()
string(REGEX REPLACE "(^|\n)  ([0-9]+)  ([^\n]*)" "\\1.TP\n.B \\2\n\\3" exit_roff "${exit_block}")
string(REPLACE "-" "\\-" exit_roff "${exit_roff}")
string(APPEND man ".SH EXIT STATUS\n${exit_roff}\n")
string(APPEND man ".SH SEE ALSO\n\"qortyx COMMAND \\-\\-help\" gives the same text for one command; "
                  "the README of the QORTyx library describes its settings and output.\n")
file(WRITE ${MAN} "${man}")

# ---- The bash completion ----------------------------------------------------

list(JOIN commands " " command_words)
set(choices "")
if(choice_options)
  list(REMOVE_DUPLICATES choice_options)
  foreach(name ${choice_options})
    string(APPEND choices "    ${name}) COMPREPLY=($(compgen -W \"${choices_${name}}\" -- \"$cur\")); return ;;\n")
  endforeach()
endif()
file(WRITE ${COMPLETION} "# bash completion of qortyx, made from its help texts.
_qortyx() {
  local cur=\${COMP_WORDS[COMP_CWORD]} prev=\${COMP_WORDS[COMP_CWORD-1]}
  local command='' i
  # The command is the first word that is neither an option nor a host
  # argument's value.
  for ((i = 1; i < COMP_CWORD; i++)); do
    case \${COMP_WORDS[i]} in
      -WendraUrl | -Url) ((i++)) ;;
      -*) ;;
      *) command=\${COMP_WORDS[i]}; break ;;
    esac
  done
  if [[ -z $command ]]; then
    case $prev in -WendraUrl | -Url) return ;; esac
    COMPREPLY=($(compgen -W \"-WendraUrl -Url --json --quiet --help --version help ${command_words}\" -- \"$cur\"))
    return
  fi
  if [[ $command == help ]]; then
    COMPREPLY=($(compgen -W \"${command_words}\" -- \"$cur\"))
    return
  fi
  case $prev in
${choices}  esac
  local options=''
  case $command in
${options}  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W \"$options --json --quiet --help\" -- \"$cur\"))
    return
  fi
  # Paths: part files, manifests, folders.
  COMPREPLY=($(compgen -f -- \"$cur\"))
}
complete -o filenames -F _qortyx qortyx
")
