<CsoundSynthesizer>
; A slew limiter: the output follows input 1, but no faster than the knobs allow, so steps
; become ramps (portamento for a pitch, soft edges for a gate).
;   input 1    the voltage to follow
;   knob 1     rise time: how long a 10 V rise takes, 1 ms (0) to 10 s (1), 0.1 s in the middle
;   knob 2     fall time: how long a 10 V fall takes, the same range
;   switch 1   hold to follow input 1 at once (no slew)
;   output 1   the slewed voltage
;   output 2   10 V while the output rises          output 3   10 V while it falls
;   light 1    green while rising, red while falling
<CsOptions>
</CsOptions>
<CsInstruments>
sr = 48000
ksmps = 16
nchnls = 1
0dbfs = 1

; What the panel calls the controls this script uses.
chnset "In", "in1.name"
chnset "Rise time", "k1.name"
chnset "s", "k1.unit"
chn_k "k1", 1, 3, 0.1, 0.001, 10
chnset "Fall time", "k2.name"
chnset "s", "k2.unit"
chn_k "k2", 1, 3, 0.1, 0.001, 10
chnset "Bypass", "s1.name"
chnset "Out", "out1.name"
chnset "Rising", "out2.name"
chnset "Falling", "out3.name"

instr 1
  ; What the display shows while the script runs.
  prints "Slew limiter: in 1; knob 1 rise time, knob 2 fall time (per 10 V); out 2 rising, out 3 falling\n"
  kin     chnget "in1"
  krise   chnget "k1"
  kfall   chnget "k2"
  kbypass chnget "s1"

  ; The most the output may move in one period, up and down.
  kup    = 10 / (krise * kr)
  kdown  = 10 / (kfall * kr)
  kout   init 0
  kprevious = kout
  if kbypass > 0.5 then
    kout = kin
  else
    kout = limit(kin, kout - kdown, kout + kup)
  endif
  krising  = (kout > kprevious ? 1 : 0)
  kfalling = (kout < kprevious ? 1 : 0)
  chnset interp(kout), "out1"
  chnset krising * 10, "out2"
  chnset kfalling * 10, "out3"
  chnset krising, "l1g"
  chnset kfalling, "l1r"
  chnset kbypass, "sl1b"
endin
</CsInstruments>
<CsScore>
i1 0 z
</CsScore>
</CsoundSynthesizer>
