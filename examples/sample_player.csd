<CsoundSynthesizer>
; A one-shot sample player: a struck-bell sound that the script builds itself at start.
;   input 1    trigger: each rising edge above 1 V plays the sample from its start
;   input 2    pitch, 1 V per octave, added to knob 1: 1 V plays it an octave up, in half the time
;   switch 1   press to play the sample too
;   knob 1     pitch: an octave down (0) to an octave up (1), as recorded in the middle
;   knob 2     level: 0 to 5 V peak (2.5 V in the middle)
;   output 1   the sample, ±5 V at full level; notes that overlap ring on together
;   output 2   a 10 V gate while any note plays
;   light 1    green while a note plays
; The sample is 1.37 s long at its own pitch (a 220 Hz strike with inharmonic partials).
<CsOptions>
</CsOptions>
<CsInstruments>
sr = 48000
ksmps = 32
nchnls = 1
0dbfs = 1

; What the panel calls the controls this script uses.
chnset "Trigger", "in1.name"
chnset "Pitch (V/oct)", "in2.name"
chnset "Pitch", "k1.name"
chnset "Level", "k2.name"
chnset "V", "k2.unit"
chn_k "k2", 1, 2, 2.5, 0, 5
chnset "Play", "s1.name"
chnset "Out", "out1.name"
chnset "Playing", "out2.name"

; The sound, made of tables: a sum of inharmonic partials (a partial numbered n sounds at
; n * 48000 / 65536 Hz), shaped by an exponential decay, with a short burst of noise for the
; strike. The vector opcodes multiply and add the tables point by point.
giSample  ftgen 0, 0, 65536, 9, 300, 1, 0, 828, 0.5, 0, 1622, 0.3, 0, 2680, 0.15, 0
giDecay   ftgen 0, 0, 65536, -5, 0.001, 96, 1, 65440, 0.005
giClick   ftgen 0, 0, 65536, 21, 1
giClickEnv ftgen 0, 0, 65536, -5, 1, 1500, 0.001, 64036, 0.001
vmultv_i giClick, giClickEnv, 65536
vmult_i  giClick, 0.4, 65536
vaddv_i  giSample, giClick, 65536
vmultv_i giSample, giDecay, 65536
; Room for eight notes at once, made at start rather than when a note comes.
prealloc "Note", 8

; One note: plays the whole table once at the given speed (p4), at the level in p5.
instr Note
  ispeed  = p4
  ilength = ftlen(giSample)
  p3      = ilength / (sr * ispeed)
  aindex  line 0, p3, ilength
  asound  table3 aindex, giSample
  chnmix asound * p5, "out1"
endin

instr 1
  ; What the display shows while the script runs.
  prints "Sample player: trigger in 1 or switch 1; pitch knob 1 + in 2 (V/oct), knob 2 level\n"
  kgate   chnget "in1"
  kpitch  chnget "in2"
  kpress  chnget "s1"
  kfire   = trigger(kgate, 1, 0) + trigger(kpress, 0.5, 0)
  kspeed  = 2 ^ ((chnget:k("k1") - 0.5) * 2 + kpitch)
  klevel  chnget "k2"
  schedkwhen kfire, 0, 0, "Note", 0, 1, kspeed, klevel
  kplaying active "Note"
  chnset (kplaying > 0 ? 10 : 0), "out2"
  chnset (kplaying > 0 ? 1 : 0), "l1g"
  chnset kpress, "sl1g"
endin
</CsInstruments>
<CsScore>
i1 0 z
</CsScore>
</CsoundSynthesizer>
