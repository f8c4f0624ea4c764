# Writes a manual page from a program's --help (the layout QCommandLineParser prints, with the
# program's own sections after the options). Run as
#   cmake -DPROGRAM=<exe> -DNAME=<name> -DSUMMARY=<one line> -DVERSION=<v> -DDATE=<yyyy-mm-dd>
#         -DOUTPUT=<file.1.gz> [-DREPLACE_FROM=<text> -DREPLACE_TO=<text>] -P HelpToMan.cmake
# The page is written gzip-compressed, as Debian wants manual pages.
# Layout understood: "Usage:" line; description lines up to "Options:"; option lines "  -x, --y
# <V>  text" with deeper-indented continuations; then paragraphs, where a paragraph ending in ":"
# ("Faults (details):") opens a section and indented "  term  text" lines make a list.
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --help failed: ${rc}")
endif()

# A text of the help that is only true of the copy that ran (such as its settings path) may be
# given as REPLACE_FROM with what the page says instead, REPLACE_TO.
if(REPLACE_FROM)
    string(REPLACE "${REPLACE_FROM}" "${REPLACE_TO}" help "${help}")
endif()

# CMake lists split on ';' and treat brackets specially: hide them while working line by line.
string(REPLACE "\\" "\\e" help "${help}")
string(REPLACE ";" "@SEMI@" help "${help}")
string(REPLACE "[" "@LB@" help "${help}")
string(REPLACE "]" "@RB@" help "${help}")
string(REPLACE "\n" ";" lines "${help}")

# Dashes of options and command lines as roff minus signs; a line may not start a request.
function(roff_text in out)
    string(REGEX REPLACE "(^|[ (\"=])--" "\\1\\\\-\\\\-" t "${in}")
    string(REGEX REPLACE "(^|[ (\"=])-([A-Za-z])" "\\1\\\\-\\2" t "${t}")
    string(REGEX REPLACE "^([.'])" "\\\\&\\1" t "${t}")
    set(${out} "${t}" PARENT_SCOPE)
endfunction()

string(TOUPPER "${NAME}" upper)
set(man ".TH ${upper} 1 \"${DATE}\" \"${NAME} ${VERSION}\" \"User Commands\"\n")
string(APPEND man ".SH NAME\n${NAME} \\- ${SUMMARY}\n")

set(state head)     # head, description, options, rest
set(paragraph "")   # non-indented lines of the current paragraph (rest)
set(para_open OFF)

macro(flush_paragraph)
    if(NOT paragraph STREQUAL "")
        string(STRIP "${paragraph}" p)
        if(p MATCHES "^([A-Z][A-Za-z -]*) \\((.*)\\):$")
            string(TOUPPER "${CMAKE_MATCH_1}" h)
            set(body "${CMAKE_MATCH_2}")
            string(SUBSTRING "${body}" 0 1 first)
            string(TOUPPER "${first}" first)
            string(SUBSTRING "${body}" 1 -1 tail)
            roff_text("${first}${tail}." body)
            string(APPEND man ".SH ${h}\n${body}\n")
        elseif(p MATCHES "^([A-Z][A-Za-z -]*):$")
            string(TOUPPER "${CMAKE_MATCH_1}" h)
            string(APPEND man ".SH ${h}\n")
        else()
            roff_text("${p}" p)
            string(APPEND man ".PP\n${p}\n")
        endif()
        set(paragraph "")
    endif()
endmacro()

foreach(line IN LISTS lines)
    if(state STREQUAL "head" AND line MATCHES "^Usage: [^ ]+(.*)$")
        string(STRIP "${CMAKE_MATCH_1}" rest)
        roff_text("${rest}" rest)
        string(APPEND man ".SH SYNOPSIS\n.B ${NAME}\n${rest}\n.SH DESCRIPTION\n")
        set(state description)
    elseif(state STREQUAL "description")
        if(line STREQUAL "Options:")
            string(APPEND man ".SH OPTIONS\n")
            set(state options)
        elseif(line STREQUAL "")
            string(APPEND man ".PP\n")
        else()
            roff_text("${line}" t)
            string(APPEND man "${t}\n")
        endif()
    elseif(state STREQUAL "options" OR state STREQUAL "rest")
        if(line STREQUAL "")
            flush_paragraph()
            set(state rest)
        elseif(line MATCHES "^  [^ ]")
            # A list entry: the term runs up to the first gap of two spaces.
            flush_paragraph()
            set(term "")
            set(text "")
            if(line MATCHES "^  ([^ ]+( [^ ]+)*)  +(.*)$")
                set(term "${CMAKE_MATCH_1}")
                set(text "${CMAKE_MATCH_3}")
            else()
                string(STRIP "${line}" term)
            endif()
            roff_text("${term}" term)
            # Option values in italics: <VALUE> -> \fIVALUE\fB
            string(REGEX REPLACE "<([^>]*)>" "\\\\fI\\1\\\\fB" term "${term}")
            roff_text("${text}" text)
            string(APPEND man ".TP\n\\fB${term}\\fR\n${text}\n")
        elseif(line MATCHES "^    +([^ ].*)$")
            roff_text("${CMAKE_MATCH_1}" t)
            string(APPEND man "${t}\n")
        else()
            string(APPEND paragraph " ${line}")
        endif()
    endif()
endforeach()
flush_paragraph()

string(REPLACE "@SEMI@" ";" man "${man}")
string(REPLACE "@LB@" "[" man "${man}")
string(REPLACE "@RB@" "]" man "${man}")
string(REGEX REPLACE "\\.gz$" "" page "${OUTPUT}")
file(WRITE "${page}" "${man}")
# Without a time stamp (-n): a page made after the release date is the same page.
execute_process(COMMAND gzip -n -9 -c "${page}" OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${page} failed: ${rc}")
endif()
