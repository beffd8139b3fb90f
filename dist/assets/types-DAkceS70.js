function n(t){if(!t)return"—";const e=new Date(t);return isNaN(e.getTime())?t:e.toLocaleString()}export{n as f};
