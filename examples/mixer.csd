<CsoundSynthesizer>
; A four-channel mixer for audio or CV, with mutes and a master level.
;   input n    channel n (1 to 4), any voltage
;   knob n     level of channel n (1 to 4): silent (0) to unity (1)
;   knob 5     master: silent (0), unity in the middle, twice (1)
;   switch n   press to mute channel n (1 to 4), press again to bring it back; lit red while muted
;   output 1   the mix          output 2   the mix upside down
;   output 3   the mix of channels 1 and 2 alone, output 4 of channels 3 and 4 (both at master)
;   light n    the level of channel n: green, red while muted
<CsOptions>
</CsOptions>
<CsInstruments>
sr = 48000
ksmps = 32
nchnls = 1
0dbfs = 1

; What the panel calls the controls this script uses.
chnset "Channel 1", "in1.name"
chnset "Channel 2", "in2.name"
chnset "Channel 3", "in3.name"
chnset "Channel 4", "in4.name"
chnset "Level 1", "k1.name"
chnset "Level 2", "k2.name"
chnset "Level 3", "k3.name"
chnset "Level 4", "k4.name"
chnset "Master", "k5.name"
chnset "Mute 1", "s1.name"
chnset "Mute 2", "s2.name"
chnset "Mute 3", "s3.name"
chnset "Mute 4", "s4.name"
chnset "Mix", "out1.name"
chnset "Inverted", "out2.name"
chnset "Mix 1 + 2", "out3.name"
chnset "Mix 3 + 4", "out4.name"

; Channel ichannel: its input times its knob, or silence while muted.
opcode Channel, a, i
  ichannel xin
  kmuted init 0
  if trigger(chnget:k(sprintf("s%d", ichannel)), 0.5, 0) == 1 then
    kmuted = 1 - kmuted
  endif
  klevel = chnget:k(sprintf("k%d", ichannel))
  kgain  portk klevel * (1 - kmuted), 0.005
  chnset klevel * (1 - kmuted), sprintf("l%dg", ichannel)
  chnset kmuted, sprintf("l%dr", ichannel)
  chnset kmuted, sprintf("sl%dr", ichannel)
  xout chnget:a(sprintf("in%d", ichannel)) * a(kgain)
endop

instr 1
  ; What the display shows while the script runs.
  prints "Mixer: ins 1-4 at knobs 1-4, switches 1-4 mute, knob 5 master; out 1 mix, 2 inverted\n"
  kmaster = portk(chnget:k("k5") * 2, 0.005)
  a1 Channel 1
  a2 Channel 2
  a3 Channel 3
  a4 Channel 4
  amix = (a1 + a2 + a3 + a4) * a(kmaster)
  chnset amix, "out1"
  chnset -amix, "out2"
  chnset (a1 + a2) * a(kmaster), "out3"
  chnset (a3 + a4) * a(kmaster), "out4"
endin
</CsInstruments>
<CsScore>
i1 0 z
</CsScore>
</CsoundSynthesizer>
