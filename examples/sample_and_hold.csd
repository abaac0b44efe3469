<CsoundSynthesizer>
; Sample and hold: at each clock edge, take the voltage of input 1 (or of a noise source) and
; hold it until the next edge.
;   input 1    the voltage to sample
;   input 2    clock: each rising edge above 1 V takes a sample; when no edge has come for a
;              second, the module clocks itself at the knob 1 rate
;   knob 1     rate of the module's own clock: 0.5 Hz (0) to 50 Hz (1), 5 Hz in the middle
;   output 1   input 1, sampled and held
;   output 2   random voltages from -5 V to 5 V, sampled and held on the same clock
;   output 3   track and hold: follows input 1 while the clock is high, holds while it is low
;   output 4   a 10 V trigger at each sample
;   light 1    output 1: green above 0 V, red below     light 2   output 2 the same
<CsOptions>
</CsOptions>
<CsInstruments>
sr = 48000
ksmps = 16
nchnls = 1
0dbfs = 1

; What the panel calls the controls this script uses.
chnset "In", "in1.name"
chnset "Clock", "in2.name"
chnset "Rate", "k1.name"
chnset "Hz", "k1.unit"
chn_k "k1", 1, 3, 5, 0.5, 50
chnset "Held", "out1.name"
chnset "Random", "out2.name"
chnset "Tracked", "out3.name"
chnset "Trigger", "out4.name"

instr 1
  ; What the display shows while the script runs.
  prints "Sample and hold: in 1 sampled at each edge of in 2 (or knob 1 rate); out 2 random, 3 track\n"
  kin    chnget "in1"
  kclock chnget "in2"
  kedge  trigger kclock, 1, 0
  ktime  timeinsts
  klastedge init -10
  if kedge == 1 then
    klastedge = ktime
  endif
  kown   metro chnget:k("k1")
  ktake  = (ktime - klastedge < 1 ? kedge : kown)

  kheld   init 0
  krandom init 0
  if ktake == 1 then
    kheld   = kin
    krandom = random:k(-5, 5)
  endif
  ktracked init 0
  if kclock > 1 then
    ktracked = kin
  endif
  chnset kheld, "out1"
  chnset krandom, "out2"
  chnset ktracked, "out3"
  chnset ktake * 10, "out4"
  chnset limit(kheld / 5, 0, 1), "l1g"
  chnset limit(-kheld / 5, 0, 1), "l1r"
  chnset limit(krandom / 5, 0, 1), "l2g"
  chnset limit(-krandom / 5, 0, 1), "l2r"
endin
</CsInstruments>
<CsScore>
i1 0 z
</CsScore>
</CsoundSynthesizer>
