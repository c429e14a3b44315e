# cmake -DOUT=file -DIN="a;b" -P JoinStrings.cmake: OUT is the IN files one after the other.
set(text "")
foreach(f ${IN})
  file(READ ${f} part)
  string(APPEND text "${part}")
endforeach()
file(WRITE ${OUT} "${text}")
