<CsoundSynthesizer>
; A master clock: quarter notes at a tempo, with sixteenths and whole bars beside them.
;   knob 1     tempo: 20 BPM (0) to 300 BPM (1), 160 BPM in the middle
;   knob 2     gate length: 1 % (0) to 99 % (1) of each pulse's spacing, half in the middle
;   switch 1   press to stop the clock, press again to start it; its light is green while it runs
;   input 1    reset: a rising edge above 1 V starts the bar again
;   output 1   quarter notes, 10 V gates         output 2   sixteenth notes (four per quarter)
;   output 3   whole bars (one per four quarters)
;   output 4   the tempo as a voltage: 1 V per 100 BPM
;   light 1    flashes with the quarter notes; light 3 with the bars
<CsOptions>
</CsOptions>
<CsInstruments>
sr = 48000
ksmps = 16
nchnls = 1
0dbfs = 1

; What the panel calls the controls this script uses.
chnset "Reset", "in1.name"
chnset "Tempo", "k1.name"
chnset "BPM", "k1.unit"
chn_k "k1", 1, 2, 160, 20, 300
chnset "Gate length", "k2.name"
chnset "Run", "s1.name"
chnset "Quarters", "out1.name"
chnset "Sixteenths", "out2.name"
chnset "Bars", "out3.name"
chnset "Tempo (1 V/100 BPM)", "out4.name"

instr 1
  ; What the display shows while the script runs.
  prints "Clock: knob 1 tempo, knob 2 gate length, switch 1 stop/start, in 1 reset; out 1 quarters\n"
  kbpm    = chnget:k("k1")
  klength = 0.01 + chnget:k("k2") * 0.98
  kreset  chnget "in1"

  krunning init 1
  if trigger(chnget:k("s1"), 0.5, 0) == 1 then
    krunning = 1 - krunning
  endif
  ; The place in the bar, counted in quarter notes from 0 to 4.
  kbeat init 0
  if trigger(kreset, 1, 0) == 1 then
    kbeat = 0
  elseif krunning == 1 then
    kbeat = wrap(kbeat + kbpm / 60 / kr, 0, 4)
  endif
  ksixteenth = kbeat * 4
  kquarter = (krunning == 1 && kbeat - floor(kbeat) < klength ? 1 : 0)
  ksixteen = (krunning == 1 && ksixteenth - floor(ksixteenth) < klength ? 1 : 0)
  kbar     = (krunning == 1 && kbeat / 4 < klength ? 1 : 0)
  chnset kquarter * 10, "out1"
  chnset ksixteen * 10, "out2"
  chnset kbar * 10, "out3"
  chnset kbpm / 100, "out4"
  chnset kquarter, "l1g"
  chnset kbar, "l3g"
  chnset krunning, "sl1g"
endin
</CsInstruments>
<CsScore>
i1 0 z
</CsScore>
</CsoundSynthesizer>
